// The program sovanta: one window over the shared application model.
#include <QApplication>
#include <QProcessEnvironment>

#include "SovantaApp/Models/AppModel.h"
#include "SovantaApp/SovantaApp.h"

int main(int argc, char** argv) {
    sovanta::app::prepareLocale();
    QApplication app(argc, argv);
    sovanta::app::prepareApplication();
    // The window and the delegate both get this one shared model.
    auto& model = sovanta::app::AppModel::shared();
    sovanta::app::MainWindow window(model);
    sovanta::app::AppDelegate delegate(model);
    delegate.handleTerminationSignals();
    window.show();
    // Launch handling runs only after the window is shown, and is given the arguments as
    // QApplication holds them and the full system environment.
    delegate.applicationDidFinishLaunching(QApplication::arguments(), QProcessEnvironment::systemEnvironment());
    return QApplication::exec();
}
